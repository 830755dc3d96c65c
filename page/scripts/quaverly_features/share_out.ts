// Getting a card or a table out of the page: the clipboard, a saved file,
// or the device's share menu. Every refusal is handled here.
import type { ClipEnvelopes } from './engine_client';
import { markdownTable } from './markdown_table';
import { CARD_FONTS, drawCard } from './share_card';
import type { ShareSummary } from './share_summary';

export const CARD_FILE = 'quaverly_debate_card.png';
export const SHARED_CARD_FILE = 'quaverly-result.png';

// Saves a blob under a name through a temporary link.
export function saveBlob(blob: Blob, name: string): string {
  const address = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = address;
  link.download = name;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.append(link);
  link.click();
  link.remove();
  // The download has its own copy once it has started.
  setTimeout(() => URL.revokeObjectURL(address), 60_000);
  return address;
}

const toBlob = (canvas: HTMLCanvasElement) =>
  new Promise<Blob | null>((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob), 'image/png');
    } catch {
      resolve(null);
    }
  });

export function createShareOut(clips: () => ClipEnvelopes | null) {
  // The faces are shipped with the page; a card drawn before they load would
  // fall back to whatever the system has.
  let fontsReady: Promise<unknown> | null = null;
  const fonts = () =>
    (fontsReady ??= Promise.all(CARD_FONTS.map((font) => document.fonts?.load(font).catch(() => []))).catch(() => []));

  // `withClips` false: the result on screen is not the engine's last
  // comparison (a reopened case), so its clips would be another pair's.
  const generateDebateCardCanvas = (summary: ShareSummary, withClips = true) =>
    drawCard(document.createElement('canvas'), summary ?? {}, withClips ? clips() : null);

  const cardBlob = async (summary: ShareSummary, withClips = true) => {
    await fonts();
    return toBlob(generateDebateCardCanvas(summary, withClips));
  };

  return {
    generateDebateCardCanvas,

    async debateCardDataUrl(summary: ShareSummary, withClips = true): Promise<string> {
      await fonts();
      try {
        return generateDebateCardCanvas(summary, withClips).toDataURL('image/png');
      } catch {
        return '';
      }
    },

    async downloadDebateCardPng(summary: ShareSummary, withClips = true): Promise<boolean> {
      const blob = await cardBlob(summary, withClips);
      if (!blob) return false;
      saveBlob(blob, CARD_FILE);
      return true;
    },

    async copyDebateCardPng(summary: ShareSummary, withClips = true): Promise<boolean> {
      // The clipboard item takes a promise so the copy stays inside the click.
      const blob = cardBlob(summary, withClips);
      try {
        await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob.then((b) => b ?? Promise.reject()) })]);
      } catch {
        const png = await blob;
        if (png) saveBlob(png, CARD_FILE);
      }
      return true;
    },

    canShareNative: () => typeof navigator.share === 'function',

    async shareNative(summary: ShareSummary, url: string, shareText: string, withClips = true): Promise<boolean> {
      if (typeof navigator.share !== 'function') return false;
      const blob = await cardBlob(summary, withClips);
      const file = blob ? new File([blob], SHARED_CARD_FILE, { type: 'image/png' }) : null;
      const withFile = file && navigator.canShare?.({ files: [file] }) ? { files: [file], text: shareText, url } : null;
      try {
        await navigator.share(withFile ?? { text: shareText, url });
        return true;
      } catch {
        // Cancelled, or refused by the device.
        return false;
      }
    },

    async copyMarkdownTable(summary: ShareSummary): Promise<boolean> {
      try {
        await navigator.clipboard.writeText(markdownTable(summary ?? {}));
        return true;
      } catch {
        return false;
      }
    },
  };
}
