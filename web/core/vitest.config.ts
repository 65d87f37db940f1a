import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The shared code's logic runs in Node; files that need a DOM say so with a
// `@vitest-environment happy-dom` comment at their top.
export default defineConfig({
  plugins: [react()],
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    pool: "threads",
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 } },
    restoreMocks: true,
    // A loaded two-core machine renders the first component of a file slowly (the kit's styles).
    testTimeout: 20_000,
  },
});
