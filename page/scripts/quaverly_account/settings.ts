// Where the service lives. Both addresses are settings of the page script;
// nothing secret belongs here.

export interface ServiceSettings {
  production: string;
  staging: string;
}

export const serviceSettings: ServiceSettings = {
  production: 'https://api.quaverly.app',
  staging: 'https://api.staging.quaverly.app',
};

// A copy served on this machine, or the desktop shell asking for staging,
// talks to the staging service so tests never reach real accounts.
export function serviceBase(
  hostname: string,
  apiSelector: unknown,
  settings: ServiceSettings = serviceSettings,
): string {
  const local = hostname === 'localhost' || hostname === '127.0.0.1';
  return local || apiSelector === 'staging' ? settings.staging : settings.production;
}
