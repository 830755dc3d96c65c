// What a score does and does not mean, always under the compare panel.
export function Disclaimer() {
  return (
    <aside class="card disclaimer-banner" aria-labelledby="disclaimer-title">
      <svg class="disclaimer-icon" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true">
        <circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" stroke-width="2" />
        <path d="M12 11v6M12 7.5v.01" stroke="currentColor" stroke-width="2" stroke-linecap="round" />
      </svg>
      <div>
        <h2 id="disclaimer-title" class="card-title">
          What this result means
        </h2>
        <p>
          Quaverly measures how alike two recordings are (harmony, melody, sound, rhythm and reused audio), analysed
          on your device. A high score is not a finding of copyright infringement: that depends on what is protected,
          whether the earlier work was heard, and the law where you are. For a dispute, consult a music lawyer or a
          forensic musicologist.
        </p>
      </div>
    </aside>
  );
}
