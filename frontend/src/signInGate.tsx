// The sign-in gate in front of the main page. The account client fills it in:
// while it reads the session the window stays empty, without a session it
// shows the sign-in page. A build that names no account service has nothing
// to sign in to, so the gate stands open and onboarding comes first.
import type { ReactNode } from "react";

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

const OPEN_GATE: SignInGate = { isLoading: false, signedIn: true, identity: "local", loginPage: null, start: () => {} };

export function useSignInGate(): SignInGate {
  return OPEN_GATE;
}
