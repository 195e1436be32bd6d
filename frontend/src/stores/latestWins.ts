// Bookkeeping for overlapping changes of one key (a setting, a binding). The
// control shows the newest choice at once; when answers come back, in any
// order, a refusal only takes the control back if it answers the newest
// request, and then to the last value the back end accepted — never to a
// value an older, also refused request had put there.
export interface Change<T> {
  // The request was accepted; `put` writes a value into the page's copy.
  succeeded(value: T, put: (value: T) => void): void;
  // The request was refused or failed.
  failed(put: (value: T) => void): void;
  // True once no request of this key is in flight any more.
  settled(): boolean;
}

interface KeyState<T> {
  next: number;
  latest: number;
  pending: Set<number>;
  latestFailed: boolean;
  confirmed: { seq: number; value: T };
}

export function latestWins<T>() {
  const keys = new Map<string, KeyState<T>>();

  function begin(key: string, current: T): Change<T> {
    let k = keys.get(key);
    if (!k) {
      // Nothing in flight: what the control shows now is what the back end holds.
      k = { next: 1, latest: 0, pending: new Set(), latestFailed: false, confirmed: { seq: 0, value: current } };
      keys.set(key, k);
    }
    const state = k;
    const seq = state.next++;
    state.latest = seq;
    state.latestFailed = false;
    state.pending.add(seq);

    return {
      succeeded(value, put) {
        state.pending.delete(seq);
        if (seq > state.confirmed.seq) state.confirmed = { seq, value };
        // The newest request was refused before this older one was accepted:
        // the back end now holds this value.
        if (state.latestFailed && state.confirmed.seq === seq) put(value);
      },
      failed(put) {
        state.pending.delete(seq);
        if (seq !== state.latest) return;
        state.latestFailed = true;
        put(state.confirmed.value);
      },
      settled() {
        if (state.pending.size > 0) return false;
        if (keys.get(key) === state) keys.delete(key);
        return true;
      },
    };
  }

  return { begin, inFlight: (key: string) => keys.get(key)?.pending.size ?? 0 };
}
