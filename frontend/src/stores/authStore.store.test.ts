import { beforeEach, describe, expect, it, vi } from "vitest";

const answers: Record<string, unknown> = {};
const sent: { name: string; args: unknown[] }[] = [];
vi.mock("../generated/commands", () => ({
  commands: new Proxy(
    {},
    {
      get: (_t, name: string) =>
        async (...args: unknown[]) => {
          sent.push({ name, args });
          const a = answers[name];
          if (a instanceof Error) throw a;
          return a ?? null;
        },
    },
  ),
}));
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock("../bridge/event", () => ({
  listen: async (event: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(event, h);
    return () => handlers.delete(event);
  },
}));

const { useAuthStore, resetAuthStoreForTests } = await import("./authStore");
const store = () => useAuthStore.getState();
const emit = (event: string, payload: unknown) => handlers.get(event)!({ payload });
const alice = { user: { id: "u-1", email: "alice@example.org" } };

beforeEach(() => {
  resetAuthStoreForTests();
  for (const k of Object.keys(answers)) delete answers[k];
  sent.length = 0;
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("auth store", () => {
  it("follows the back end's announcements; a renewal for the same user keeps session and identity", async () => {
    answers.getAccountSession = { configured: true, session: null };
    await store().initialize();
    expect(store()).toMatchObject({ isLoading: false, configured: true, session: null, identity: null });
    emit("auth-session-changed", alice);
    const first = store().session;
    expect(store().identity).toBe("u-1");
    emit("auth-session-changed", { user: { ...alice.user } });
    expect(store().session).toBe(first);
    emit("auth-session-changed", { user: { id: "u-2", email: "bob@example.org" } });
    expect(store().identity).toBe("u-2");
    emit("auth-session-changed", null);
    expect(store()).toMatchObject({ session: null, identity: null });
  });

  it("stops loading and stays signed out when the first read fails", async () => {
    answers.getAccountSession = new Error("bridge gone");
    await store().initialize();
    expect(store()).toMatchObject({ isLoading: false, session: null });
  });

  it("signs out here and clears the back end's token even when the service call fails", async () => {
    answers.getAccountSession = { configured: true, session: alice };
    await store().initialize();
    expect(store().identity).toBe("u-1");
    answers.signOut = new Error("unreachable");
    await store().signOut();
    expect(store()).toMatchObject({ session: null, identity: null });
    expect(sent.map((s) => s.name)).toEqual(["getAccountSession", "signOut", "setAuthToken"]);
    expect(sent[2].args).toEqual([null]);
  });

  it("shows why a sign-in did not start or was refused, and forgets it on sign-in", async () => {
    answers.getAccountSession = { configured: true, session: null };
    await store().initialize();
    answers.startSignIn = { status: "error", error: "The browser could not be opened: none" };
    await store().signIn();
    expect(store().signInError).toBe("The browser could not be opened: none");
    emit("auth-sign-in-failed", "Could not reach the server while reading the account.");
    expect(store().signInError).toMatch(/Could not reach/);
    emit("auth-session-changed", alice);
    expect(store().signInError).toBeNull();
  });
});
