// The social sites' share pages, one host each: settings, so a build for
// another region or a test can point them elsewhere. The paths are the
// sites' own and live in sharing.ts.
export const SOCIAL_HOSTS: Record<string, string> = {
  x: 'https://x.com',
  facebook: 'https://www.facebook.com',
  linkedin: 'https://www.linkedin.com',
  reddit: 'https://www.reddit.com',
  whatsapp: 'https://wa.me',
  telegram: 'https://t.me',
  bluesky: 'https://bsky.app',
  threads: 'https://www.threads.net',
};
