// The mark and heading at the top of the main page.
export function HeroLockup() {
  return (
    <header class="hero-lockup">
      {/* Decorative: the heading beside it names the page. */}
      <img class="hero-mark" src="icons/quaverly.svg" alt="" width="56" height="56" />
      <div>
        <h1>Compare two recordings</h1>
        <p class="muted">Harmony, melody, sound, rhythm and shared audio, analysed on your device.</p>
      </div>
    </header>
  );
}
