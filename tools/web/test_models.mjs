// Small ONNX graphs with the separation models' interface (input "x",
// output "y", float [2, splits, 512, 1024], operator set 13), for the tests:
// each is a sigmoid mask times its input. The protobuf is written by hand,
// so no ONNX tooling is needed.
//   usage: node tools/web/test_models.mjs OUT_DIR
//   writes OUT_DIR/spleeter/vocals.fp16.onnx and accompaniment.fp16.onnx
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const FLOAT = 1;

// Protobuf wire format: varints, length-delimited fields, fixed 32-bit.
function varint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) byte |= 0x80;
    out.push(byte);
  } while (v > 0n);
  return out;
}
const tag = (field, wire) => varint((field << 3) | wire);
const int = (field, n) => [...tag(field, 0), ...varint(n)];
const bytes = (field, body) => [...tag(field, 2), ...varint(body.length), ...body];
const text = (field, s) => bytes(field, [...new TextEncoder().encode(s)]);
const floats = (field, values) => {
  const raw = new Uint8Array(new Float32Array(values).buffer);
  return bytes(field, [...raw]);
};

// A dimension is a number, or a name for a free one.
const valueInfo = (name, dims) => {
  const shape = dims.flatMap((d) => bytes(1, typeof d === 'number' ? int(1, d) : text(2, d)));
  const tensorType = [...int(1, FLOAT), ...bytes(2, shape)];
  return [...text(1, name), ...bytes(2, bytes(1, tensorType))];
};
const node = (op, inputs, outputs, name) => [
  ...inputs.flatMap((i) => text(1, i)),
  ...outputs.flatMap((o) => text(2, o)),
  ...text(3, name),
  ...text(4, op),
];
// A scalar float initializer.
const scalar = (name, value) => [...int(2, FLOAT), ...floats(4, [value]), ...text(8, name)];

// y = sigmoid(gain * x) * x. `dims` is the input and output shape;
// `padding` bytes of description make the file big enough to show download
// progress.
export function maskModel(gain, dims = [2, 'num_splits', 512, 1024], padding = 0) {
  const nodes = [];
  const initializers = [];
  let masked = 'x';
  if (gain !== 1) {
    initializers.push(bytes(5, scalar('gain', gain)));
    nodes.push(bytes(1, node('Mul', ['x', 'gain'], ['scaled'], 'scale')));
    masked = 'scaled';
  }
  nodes.push(bytes(1, node('Sigmoid', [masked], ['mask'], 'mask')));
  nodes.push(bytes(1, node('Mul', ['mask', 'x'], ['y'], 'apply')));
  const graph = [
    ...nodes.flat(),
    ...text(2, 'mask'),
    ...initializers.flat(),
    ...bytes(11, valueInfo('x', dims)),
    ...bytes(12, valueInfo('y', dims)),
  ];
  const head = [...int(1, 7), ...text(2, 'quaverly-tests')];
  const description = padding > 0 ? text(6, ' '.repeat(padding)) : [];
  const tail = [...bytes(7, graph), ...bytes(8, [...text(1, ''), ...int(2, 13)])];
  const model = new Uint8Array(head.length + description.length + tail.length);
  model.set(head);
  model.set(description, head.length);
  model.set(tail, head.length + description.length);
  return model;
}

// The two test models: different masks, so the ratio mask is not trivial;
// 300 kB each, so their download reports progress.
export const TEST_GAINS = { vocals: 1, accompaniment: -0.5 };
const TEST_PADDING = 300_000;

export function testModels() {
  return {
    vocals: maskModel(TEST_GAINS.vocals, undefined, TEST_PADDING),
    accompaniment: maskModel(TEST_GAINS.accompaniment, undefined, TEST_PADDING),
  };
}

export async function writeTestModels(dir) {
  const models = testModels();
  await mkdir(path.join(dir, 'spleeter'), { recursive: true });
  await writeFile(path.join(dir, 'spleeter/vocals.fp16.onnx'), models.vocals);
  await writeFile(path.join(dir, 'spleeter/accompaniment.fp16.onnx'), models.accompaniment);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error('usage: node tools/web/test_models.mjs OUT_DIR');
    process.exit(2);
  }
  await writeTestModels(path.resolve(process.argv[2]));
}
