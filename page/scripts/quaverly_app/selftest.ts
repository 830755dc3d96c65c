// The page half of the desktop self-test: load the similar demo pair,
// analyse it, and report the score or the failure to the shell.

export interface SelftestHost {
  document: Document;
  now(): number;
  after(ms: number, run: () => void): void;
  report(text: string): void;
  userAgent: string;
}

const TICK_MS = 1_000;
const LOOK_MS = 250;
const LOOKS = 120;
// Up to two minutes for the demo pair to be generated.
const DEMO_LOOKS = 480;
const LIMIT_MS = 10 * 60 * 1_000;

// The headline score: "Quaverly score" followed within 300 characters by a
// number with at most one decimal and a per cent sign.
export function headlineScore(text: string): string | null {
  const match = /Quaverly score[\s\S]{0,300}?(?<![\d.])(\d+(?:\.\d)?)\s*%/.exec(text);
  return match ? match[1] : null;
}

// Up to 160 characters from "Analysing on this device" (or the start),
// white space runs as one space.
export function progressText(text: string): string {
  const at = text.indexOf('Analysing on this device');
  return text.slice(Math.max(at, 0)).replace(/\s+/g, ' ').slice(0, 160);
}

function pageText(doc: Document): string {
  const body = doc.body as HTMLElement | null;
  return body ? (body.innerText ?? body.textContent ?? '') : '';
}

function buttons(doc: Document): HTMLButtonElement[] {
  return Array.from(doc.querySelectorAll('button'));
}

function errorText(doc: Document): string {
  for (const element of Array.from(doc.querySelectorAll('.error-banner, [role="alert"]'))) {
    const text = (element.textContent ?? '').trim();
    if (text) return text;
  }
  return '';
}

export function runSelftest(host: SelftestHost): void {
  const started = host.now();
  const doc = host.document;
  let looks = 0;

  const findDemo = () => {
    const demo = buttons(doc).find((b) => /similar demo pair/i.test(b.textContent ?? ''));
    if (!demo) {
      looks += 1;
      if (looks > LOOKS) host.report('fail: the page did not load');
      else host.after(LOOK_MS, findDemo);
      return;
    }
    demo.click();
    host.after(1_000, analyse);
  };

  // The demo pair takes its time to generate where the engine starts slowly;
  // until it is in, the button reads "Analysing tracks..." and is disabled.
  let waits = 0;
  const analyse = () => {
    const button = buttons(doc).find((b) => (b.textContent ?? '').trim() === 'Analyse tracks' && !b.disabled);
    if (!button) {
      const failure = errorText(doc);
      waits += 1;
      if (failure) host.report(`fail: ${failure.slice(0, 200)}`);
      else if (waits > DEMO_LOOKS) host.report('fail: no Analyse button');
      else host.after(LOOK_MS, analyse);
      return;
    }
    button.click();
    host.after(TICK_MS, () => tick(1));
  };

  const tick = (ticks: number) => {
    const text = pageText(doc);
    if (ticks % 15 === 0) host.report(`progress ${ticks} s: ${progressText(text)}`);
    // Only the headline card counts: the progress panel's last line also
    // names the score ("Done: Quaverly score 93%") before the result view
    // exists, rounded.
    const card = doc.querySelector<HTMLElement>('.hero-score-card');
    const score = card ? headlineScore(card.innerText ?? card.textContent ?? '') : null;
    if (card && score !== null) {
      card.scrollIntoView?.();
      const seconds = Math.round((host.now() - started) / 1_000);
      host.report(`ok score ${score}% in ${seconds} s, ${host.userAgent}`);
      return;
    }
    const failure = errorText(doc);
    if (failure) {
      host.report(`fail: ${failure.slice(0, 200)}`);
      return;
    }
    if (host.now() - started > LIMIT_MS) {
      host.report('fail: no result in 10 minutes');
      return;
    }
    host.after(TICK_MS, () => tick(ticks + 1));
  };

  findDemo();
}
