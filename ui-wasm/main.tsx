// The user interface's entry: the page document imports this module after
// the page scripts and calls run_app once.
import { render } from 'solid-js/web';
import { App } from './components/app';

let hooked = false;

// Failures that escape a handler would otherwise leave only the browser's
// bare report; ours names the app so it stands out among other messages.
function installErrorHook(): void {
  if (hooked) return;
  hooked = true;
  window.addEventListener('error', (event) => {
    console.error('Quaverly: uncaught error', event.error ?? event.message);
  });
  window.addEventListener('unhandledrejection', (event) => {
    console.error('Quaverly: unhandled rejection', event.reason);
  });
}

export function run_app(): void {
  installErrorHook();
  render(() => <App />, document.body);
  document.getElementById('boot-splash')?.remove();
}
