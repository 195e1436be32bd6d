import { describe, expect, it } from "vitest";
import { sendsKeyInClear } from "./baseUrl";

describe("sendsKeyInClear", () => {
  it.each([
    ["http://api.example.net/v1", true],
    ["HTTP://Example.NET/v1", true],
    ["http://192.168.1.20:8080/v1", true],
    ["http://10.0.0.1/v1", true],
    ["http://localhost.example.net/v1", true],
    ["http://127.example.net/v1", true],
    ["  http://api.example.net/v1  ", true],
    ["https://api.example.net/v1", false],
    ["http://localhost:11434/v1", false],
    ["http://LOCALHOST/v1", false],
    ["http://llm.localhost/v1", false],
    ["http://127.0.0.1:8080/v1", false],
    ["http://127.1.2.3/v1", false],
    ["http://[::1]:8080/v1", false],
    ["http://[::ffff:127.0.0.1]/v1", false],
    ["not a url", false],
    ["", false],
  ])("%j: %s", (url, warned) => expect(sendsKeyInClear(url)).toBe(warned));
});
