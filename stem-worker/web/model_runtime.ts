// The inference runtime as the stem worker sees it: load a model from its
// bytes, run it on one block. Failures are values with the runtime's own
// description; the ONNX Runtime Web implementation is below, handed its
// namespace so the worker and the Node tests load whichever build fits.
import type * as OrtNamespace from 'onnxruntime-web';
import type { Outcome } from '../../shared-ts/values';
import { TENSOR_SHAPE, TENSOR_VALUES } from './stem_module';

export interface LoadedModel {
  run(input: Float32Array): Promise<Outcome<Float32Array>>;
}

export interface ModelRuntime {
  load(bytes: Uint8Array): Promise<Outcome<LoadedModel>>;
}

type Ort = Pick<typeof OrtNamespace, 'InferenceSession' | 'Tensor'>;

const description = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function ortRuntime(ort: Ort): ModelRuntime {
  return {
    async load(bytes) {
      let session: OrtNamespace.InferenceSession;
      try {
        session = await ort.InferenceSession.create(bytes, { executionProviders: ['wasm'], graphOptimizationLevel: 'all' });
      } catch (error) {
        return { ok: false, error: description(error) };
      }
      if (!session.inputNames.includes('x') || !session.outputNames.includes('y')) {
        return { ok: false, error: `the graph's input must be "x" and its output "y"` };
      }
      const model: LoadedModel = {
        async run(input) {
          try {
            const out = await session.run({ x: new ort.Tensor('float32', input, [...TENSOR_SHAPE]) });
            const y = out.y;
            if (!y || y.type !== 'float32' || y.data.length !== TENSOR_VALUES) {
              return { ok: false, error: `the model's output "y" is not float [${TENSOR_SHAPE.join(', ')}]` };
            }
            return { ok: true, value: y.data as Float32Array };
          } catch (error) {
            return { ok: false, error: description(error) };
          }
        },
      };
      return { ok: true, value: model };
    },
  };
}
