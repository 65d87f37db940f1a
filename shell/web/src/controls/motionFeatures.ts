// The motion library's DOM features (animations, exits, layout and shared-layout moves), loaded
// in a chunk of their own once the page has drawn its first screen.
export { domMax as features } from "motion/react";
