// Checks the message catalogue (locales, keys, placeholders) and lists every fault; exits with 1
// when there is one. Run it with `npm run check:messages -w @velkora/simple-web`; the catalogue
// test runs the same check.
import { checkCatalogue } from "../src/messages/check";
import { catalogue } from "../src/messages/catalogue";

const problems = checkCatalogue(catalogue);
for (const problem of problems) console.error(problem);
if (problems.length > 0) process.exit(1);
console.log(`message catalogue: ${Object.keys(catalogue).length} locales, sound`);
