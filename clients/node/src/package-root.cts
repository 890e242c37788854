import { join } from "node:path";

// This file is compiled once into dist/esm/ and once into dist/cjs/, always as CommonJS, so that
// both builds learn where the package lies without `import.meta`, which CommonJS has not.
export const packageRoot: string = join(__dirname, "..", "..");
