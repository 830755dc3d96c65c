// The desktop shell's command bridge, as the shell installs it before any
// page script runs; absent in a browser.
import { NATIVE_BRIDGE } from '../quaverly_features/build_info';

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  window(label: string, action: 'minimize' | 'close' | 'toggle_maximize' | 'is_maximized' | 'start_drag'): Promise<unknown>;
}

export function nativeBridge(page: Window): NativeBridge | null {
  const bridge = (page as unknown as Record<string, unknown>)[NATIVE_BRIDGE] as NativeBridge | undefined;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}
