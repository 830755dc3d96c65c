// The page script that publishes the account and the catalogue search as
// window.QuaverlyAccount and window.QuaverlyCatalogue.
import { createAccount } from './account';
import { createCatalogue } from './catalogue';
import { serviceBase } from './settings';

const page = window as unknown as Record<string, unknown>;
const account = createAccount();

page.QuaverlyAccount = account;
page.QuaverlyCatalogue = createCatalogue({
  token: () => account.token(),
  base: () => serviceBase(window.location.hostname, page.__QUAVERLY_API__),
  // Any rate decodes; the rendering below resamples to 16 kHz.
  decode: (bytes) => new OfflineAudioContext(1, 1, 44_100).decodeAudioData(bytes),
  offlineContext: (channels, frames, rateHz) => new OfflineAudioContext(channels, frames, rateHz),
  fetch: (address, init) => fetch(address, init),
});
