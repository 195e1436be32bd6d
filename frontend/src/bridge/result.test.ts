import { describe, expect, it } from "vitest";
import { settle } from "./result";

describe("settle", () => {
  it("wraps a result, null included", async () => {
    expect(await settle(Promise.resolve(42))).toEqual({ status: "ok", data: 42 });
    expect(await settle(Promise.resolve(null))).toEqual({ status: "ok", data: null });
  });
  it("turns the back end's error text into an error result", async () => {
    expect(await settle(Promise.reject("Model not found"))).toEqual({ status: "error", error: "Model not found" });
  });
  it("throws a page-side exception on", async () => {
    const e = new TypeError("cyclic object value");
    await expect(settle(Promise.reject(e))).rejects.toBe(e);
  });
});
