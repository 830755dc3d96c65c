// Types of test_models.mjs, for the TypeScript tests.
export function maskModel(gain: number, dims?: (number | string)[], padding?: number): Uint8Array<ArrayBuffer>;
export const TEST_GAINS: { vocals: number; accompaniment: number };
export function testModels(): { vocals: Uint8Array<ArrayBuffer>; accompaniment: Uint8Array<ArrayBuffer> };
export function writeTestModels(dir: string): Promise<void>;
