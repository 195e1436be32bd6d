// How a fallible command answers: the result, or the back end's error text.
export type CommandResult<T> = { status: "ok"; data: T } | { status: "error"; error: string };

// A failure inside the page or the bridge (an exception object) is thrown on;
// any other rejection is the back end's error text and becomes an error result.
export async function settle<T>(call: Promise<T>): Promise<CommandResult<T>> {
  try {
    return { status: "ok", data: await call };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as string };
  }
}
