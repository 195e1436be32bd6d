// The sign-in gate in front of the main page, fed by the account store:
// while the back end reads the session the window stays empty, without a
// session it shows the sign-in page. A build that names no account service
// has nothing to sign in to, so the gate stands open and onboarding comes first.
import type { ReactNode } from "react";
import Login from "./pages/Login";
import { needsSignIn, useAuthStore } from "./stores/authStore";

export interface SignInGate {
  isLoading: boolean;
  signedIn: boolean;
  // Changes only when another user signs in (not on a token refresh): the
  // onboarding check runs again on a change of it.
  identity: string | null;
  // What fills the window while nobody is signed in.
  loginPage: ReactNode;
  // Started once when the page has mounted.
  start: () => void;
}

// The session read, started as the page script runs rather than after the
// first render; the gate's own start() then finds it under way.
export function startSignInGate(): void {
  void useAuthStore.getState().initialize();
}

export function useSignInGate(): SignInGate {
  const configured = useAuthStore((s) => s.configured);
  const session = useAuthStore((s) => s.session);
  const identity = useAuthStore((s) => s.identity);
  const isLoading = useAuthStore((s) => s.isLoading);
  const initialize = useAuthStore((s) => s.initialize);
  return {
    isLoading,
    signedIn: !needsSignIn({ configured, session }),
    identity: configured ? identity : "local",
    loginPage: <Login />,
    start: () => void initialize(),
  };
}
