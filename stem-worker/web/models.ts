// The two separation models: fetched beside the worker in a fixed order,
// streamed with progress, checked against the digests the build wrote in.

export interface ModelFile {
  // Relative to the worker script, e.g. "models/spleeter/vocals.fp16.onnx".
  path: string;
  // Lower-case hexadecimal SHA-256; empty when the build had no file.
  sha256: string;
}

export interface ModelManifest {
  // Vocals first, then accompaniment.
  files: [ModelFile, ModelFile];
  // The two files together, for the download progress.
  total_bytes: number;
}

// The published pair's combined size, for a build without the files.
export const PUBLISHED_TOTAL_BYTES = 39_362_040;
export const REPORT_EVERY_BYTES = 262_144;

export const MODEL_PATHS = ['models/spleeter/vocals.fp16.onnx', 'models/spleeter/accompaniment.fp16.onnx'] as const;

export function emptyManifest(): ModelManifest {
  return {
    files: [
      { path: MODEL_PATHS[0], sha256: '' },
      { path: MODEL_PATHS[1], sha256: '' },
    ],
    total_bytes: PUBLISHED_TOTAL_BYTES,
  };
}

// The body of a response in chunks; onChunk(total so far) after each. Null
// when the body breaks off.
export async function readStreamed(response: Response, onChunk: (received: number) => void): Promise<Uint8Array | null> {
  try {
    if (!response.body) {
      const whole = new Uint8Array(await response.arrayBuffer());
      onChunk(whole.length);
      return whole;
    }
    const reader = response.body.getReader();
    const chunks: Uint8Array[] = [];
    let received = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      received += value.length;
      onChunk(received);
    }
    const out = new Uint8Array(received);
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    return out;
  } catch {
    return null;
  }
}
