// Stand-in for the settings pages until the front end's build lands. On X11
// the accessibility permission those pages wait for is always granted, so
// the input simulator is set up as soon as the page is loaded.
(async () => {
  const bridge = window.__VELLACOR__;
  if (!bridge) return;
  try {
    await bridge.invoke("initialize_input_simulator", {});
  } catch (error) {
    console.error("initialize_input_simulator failed:", error);
  }
})();
