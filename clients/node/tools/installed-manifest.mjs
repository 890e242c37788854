// Writes the package.json that is installed beside the compiled modules (the Debian package's
// /usr/share/veltara-native/node): the package's own without its scripts and dev dependencies,
// which name tools/ and the sources that are not installed, so that `npm pack` or `npm install`
// of the installed folder runs nothing that is not there.
//   node tools/installed-manifest.mjs OUTPUT
import { readFileSync, writeFileSync } from "node:fs";

const manifest = JSON.parse(readFileSync(new URL("../package.json", import.meta.url), "utf8"));
delete manifest.scripts;
delete manifest.devDependencies;
writeFileSync(process.argv[2], JSON.stringify(manifest, null, 2) + "\n");
