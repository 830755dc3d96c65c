// The account as far as the catalogue check needs it: whether someone is
// signed in, and a token for the service. Sign-in itself (device key, codes,
// providers, token renewal) replaces the inside of createAccount; the shape
// it publishes stays.

export interface AccountState {
  signedIn: boolean;
  email: string;
}

export interface Account {
  init(): Promise<AccountState>;
  state(): AccountState;
  onChange(listener: (state: AccountState) => void): () => void;
  token(): Promise<string | null>;
  signOut(): Promise<void>;
}

// Tokens live in memory only, never in storage.
export interface HeldToken {
  token: string;
  email?: string;
}

export function createAccount(held: HeldToken | null = null): Account {
  let current = held;
  const listeners = new Set<(state: AccountState) => void>();
  const state = (): AccountState => ({ signedIn: current !== null, email: current?.email ?? '' });
  const tell = () => {
    const now = state();
    for (const listener of listeners) {
      try {
        listener(now);
      } catch {
        // One broken listener must not keep the others from hearing.
      }
    }
  };
  return {
    init: async () => state(),
    state,
    onChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    token: async () => current?.token ?? null,
    async signOut() {
      current = null;
      tell();
    },
  };
}
