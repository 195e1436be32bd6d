import { bridge, invoke } from "./core";

// The operating system, as the back end states it ("linux").
export function type(): string {
  return bridge().osType;
}

// The system locale (BCP 47), or null when the system names none.
export function locale(): Promise<string | null> {
  return invoke<string | null>("plugin:os|locale");
}
