import { defineConfig } from "vitest/config";

// The page's texts that name the operating system are fixed per build.
const platform = process.env.QV_UI_PLATFORM === "windows" ? "windows" : "linux";

// The development policy and port exist only for `npm run dev`, which proxies
// the command bridge to a running host-bridge-server.
const developmentPolicy =
  "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws://localhost:1436 http://localhost:1436";

// The bridge refuses requests that name another host or come from another
// site. The proxy therefore names the bridge in Host (changeOrigin) and, for
// the dev page's own requests only, in Origin; any other page's Origin goes on
// unchanged and the bridge refuses it.
const bridge = process.env.QV_BRIDGE_URL || "http://127.0.0.1:1437";
const loopbackHost = /^(localhost|127\.0\.0\.1|\[::1\]):[0-9]+$/i;

function fromThisDevServer(host: string | undefined, origin: string | undefined): boolean {
  return host !== undefined && loopbackHost.test(host) && origin === `http://${host}`;
}

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  define: { __QV_PLATFORM__: JSON.stringify(platform) },
  build: {
    outDir: process.env.QV_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    port: 1436,
    strictPort: true,
    headers: { "Content-Security-Policy": developmentPolicy },
    proxy: {
      "/__invoke": {
        target: bridge,
        changeOrigin: true,
        configure: (proxy) => {
          proxy.on("proxyReq", (proxyReq, req) => {
            if (fromThisDevServer(req.headers.host, req.headers.origin)) {
              proxyReq.setHeader("Origin", new URL(bridge).origin);
            }
          });
        },
      },
    },
  },
  // The theme test reads the style sheet as text.
  test: { include: ["tests/unit/**/*.test.ts"], css: { include: [/style\.css/] } },
});
