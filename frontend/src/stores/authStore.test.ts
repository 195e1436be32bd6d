import { describe, expect, it } from "vitest";
import { needsSignIn, nextSession } from "./authStore";

const alice = { user: { id: "u-1", email: "alice@example.org" } };

describe("session changes", () => {
  it("keeps the same object while the same user stays signed in", () => {
    const renewed = { user: { id: "u-1", email: "alice@example.org" } };
    expect(nextSession(alice, renewed)).toBe(alice);
  });

  it.each([
    ["first sign-in", null, alice, alice],
    ["another user", alice, { user: { id: "u-2", email: "bob@example.org" } }, "incoming"],
    ["changed e-mail", alice, { user: { id: "u-1", email: "alice@new.example" } }, "incoming"],
    ["sign-out", alice, null, null],
  ] as const)("%s takes the incoming session", (_n, previous, incoming, expected) => {
    const result = nextSession(previous, incoming);
    expect(result).toBe(expected === "incoming" ? incoming : expected);
  });
});

describe("the sign-in gate", () => {
  it.each([
    [false, null, false],
    [false, alice, false],
    [true, null, true],
    [true, alice, false],
  ] as const)("configured %s, session %o: gate %s", (configured, session, gate) => {
    expect(needsSignIn({ configured, session })).toBe(gate);
  });
});
