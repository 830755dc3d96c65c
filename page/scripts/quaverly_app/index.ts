// The page script for the desktop shell: the window frame and, in a
// self-test run, the unattended comparison. Inert in a browser.
import { startFrame } from './frame';
import { nativeBridge } from './native';
import { runSelftest } from './selftest';

const bridge = nativeBridge(window);
if (bridge) {
  startFrame({ window, bridge });
  if ((window as unknown as Record<string, unknown>).__QUAVERLY_SELFTEST__ === true) {
    window.addEventListener('load', () =>
      runSelftest({
        document,
        now: () => Date.now(),
        after: (ms, run) => void window.setTimeout(run, ms),
        report: (text) => void bridge.invoke('selftest_report', { text }).catch(() => undefined),
        userAgent: navigator.userAgent,
      }),
    );
  }
}
