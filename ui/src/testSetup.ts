import { configure } from "@testing-library/dom";

// Pages load modules on demand and answer through promises: on a loaded machine a wait may take
// seconds, so no test waits with the library's one-second default.
configure({ asyncUtilTimeout: 10_000 });
