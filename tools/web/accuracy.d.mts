// Types of accuracy.mjs, for the TypeScript tests and configuration.
import type { AccuracyFigures } from '../../ui-wasm/accuracy';
export const ACCURACY_FILE: string;
export function parseAccuracy(text: string): AccuracyFigures;
export function accuracyPlugin(file?: string): { name: string };
