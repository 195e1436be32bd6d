// Compiles nothing of its own: it only carries the precompiled headers that
// the module libraries and the tests reuse.
