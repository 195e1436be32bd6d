import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The three windows' pages. CMake builds them into its own tree (VELLACOR_PAGES_OUT)
// and packs that directory into the executable.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  build: {
    outDir: process.env.VELLACOR_PAGES_OUT ?? resolve(import.meta.dirname, "dist"),
    emptyOutDir: true,
    target: "safari16",
    // No preload links: the web context keeps no memory cache (see the GTK
    // back end), so a preloaded chunk is fetched a second time when imported.
    modulePreload: false,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "src/overlay/index.html"),
        chat: resolve(import.meta.dirname, "src/chat/index.html"),
      },
    },
  },
});
