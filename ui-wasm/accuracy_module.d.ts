// The evaluation's figures, put in by the page build (tools/web/accuracy.mjs).
declare module 'virtual:quaverly-accuracy' {
  import type { AccuracyFigures } from './accuracy';
  const figures: AccuracyFigures;
  export default figures;
}
