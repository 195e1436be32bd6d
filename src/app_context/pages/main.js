// Stand-in for the settings pages until the front end's build lands. On X11
// the accessibility permission those pages wait for is always granted, so
// the input simulator and the global shortcuts are set up as soon as the
// page is loaded.
(async () => {
  const bridge = window.__VELLACOR__;
  if (!bridge) return;
  for (const command of ["initialize_input_simulator", "initialize_shortcuts"]) {
    try {
      await bridge.invoke(command, {});
    } catch (error) {
      console.error(command + " failed:", error);
    }
  }
})();
