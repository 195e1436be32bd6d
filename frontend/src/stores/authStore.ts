// The sign-in session as the pages see it. The back end keeps the session and
// its tokens (the pages never hold a token); this store mirrors who is signed
// in and follows the back end's announcements.
import { create } from "zustand";
import { commands, type AccountSession } from "../generated/commands";
import { listen, type UnlistenFn } from "../bridge/event";

export interface AuthState {
  // False when the build has no account service: there is nothing to sign in to.
  configured: boolean;
  session: AccountSession | null;
  // The signed-in user's id; changes only when another user signs in or out,
  // not when the token is renewed.
  identity: string | null;
  isLoading: boolean;
  // Why the last sign-in did not succeed (the service's or the link's error).
  signInError: string | null;
  initialize: () => Promise<void>;
  signIn: () => Promise<void>;
  signOut: () => Promise<void>;
}

// Keeps the session object while the same user stays signed in, so that a
// token renewal does not look like a new sign-in to the gates.
export function nextSession(previous: AccountSession | null, incoming: AccountSession | null): AccountSession | null {
  if (!incoming) return null;
  if (previous && previous.user.id === incoming.user.id && previous.user.email === incoming.user.email) return previous;
  return incoming;
}

// The sign-in gate is only there when the build has an account service.
export function needsSignIn(state: Pick<AuthState, "configured" | "session">): boolean {
  return state.configured && state.session === null;
}

let unlisteners: UnlistenFn[] = [];
let started = false;

export const useAuthStore = create<AuthState>()((set, get) => {
  const apply = (incoming: AccountSession | null) => {
    const session = nextSession(get().session, incoming);
    set({ session, identity: session?.user.id ?? null, ...(session ? { signInError: null } : {}) });
  };
  return {
    configured: false,
    session: null,
    identity: null,
    isLoading: true,
    signInError: null,

    initialize: async () => {
      if (started) return;
      started = true;
      // Followed before the first read, so that no change falls between them.
      try {
        unlisteners.push(await listen<AccountSession | null>("auth-session-changed", (e) => apply(e.payload ?? null)));
        unlisteners.push(await listen<string>("auth-sign-in-failed", (e) => set({ signInError: e.payload })));
      } catch (e) {
        console.error("Failed to follow the sign-in session:", e);
      }
      try {
        const state = await commands.getAccountSession();
        set({ configured: state.configured });
        apply(state.session ?? null);
      } catch (e) {
        console.error("Failed to read the sign-in session:", e);
      } finally {
        set({ isLoading: false });
      }
    },

    signIn: async () => {
      set({ signInError: null });
      try {
        const r = await commands.startSignIn();
        if (r.status === "error") set({ signInError: r.error });
      } catch (e) {
        set({ signInError: String(e) });
      }
    },

    signOut: async () => {
      try {
        await commands.signOut();
      } catch (e) {
        console.error("Failed to sign out at the account service:", e);
      }
      // Whatever the service said, this page and the back end hold no session now.
      set({ session: null, identity: null });
      try {
        await commands.setAuthToken(null);
      } catch (e) {
        console.error("Failed to clear the access token:", e);
      }
    },
  };
});

// Tests only: forget the subscriptions and start afresh.
export function resetAuthStoreForTests(): void {
  for (const u of unlisteners) u();
  unlisteners = [];
  started = false;
  useAuthStore.setState({ configured: false, session: null, identity: null, isLoading: true, signInError: null });
}
