// The front end's layers, from the top: views/, editor/, stores/, lib/, and at the bottom
// i18n/ and bridge.ts. A module imports from its own layer or the layers below it, never from
// one above; main.tsx and App.tsx put the whole together. `npm test` runs this check.
const above = (...folders) => `^src/(${folders.join("|")})/|^src/(App|main)\\.tsx$`;

module.exports = {
  forbidden: [
    {
      name: "bottom-imports-nothing",
      comment: "i18n/ and bridge.ts are the bottom: they import no other module of the front end.",
      severity: "error",
      from: { path: "^src/(i18n/|bridge\\.ts$)" },
      to: { path: "^src/", pathNot: "^src/(i18n/|bridge\\.ts$)" },
    },
    {
      name: "lib-below-stores",
      comment: "lib/ (pure helpers and the shared records) imports only i18n/ and bridge.ts.",
      severity: "error",
      from: { path: "^src/lib/" },
      to: { path: above("stores", "editor", "views") },
    },
    {
      name: "stores-below-editor",
      comment: "stores/ knows no editor extension and no view.",
      severity: "error",
      from: { path: "^src/stores/" },
      to: { path: above("editor", "views") },
    },
    {
      name: "editor-below-views",
      comment: "editor/ (CodeMirror extensions) knows no view.",
      severity: "error",
      from: { path: "^src/editor/" },
      to: { path: above("views") },
    },
    {
      name: "views-below-entry",
      comment: "Only main.tsx and App.tsx assemble the views.",
      severity: "error",
      from: { path: "^src/views/" },
      to: { path: "^src/(App|main)\\.tsx$" },
    },
    {
      name: "shared-views-stand-alone",
      comment: "views/shared/ holds the pieces every view folder uses: it imports no other view folder.",
      severity: "error",
      from: { path: "^src/views/shared/" },
      to: { path: "^src/views/", pathNot: "^src/views/shared/" },
    },
    {
      name: "no-circular",
      comment: "An import circle hides which module owns what, and its order of loading decides.",
      severity: "error",
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    tsConfig: { fileName: "tsconfig.json" },
    // Type-only imports count: a type from a layer above is an upward import too.
    tsPreCompilationDeps: true,
    doNotFollow: { path: "node_modules" },
    includeOnly: "^src/",
    exclude: { path: "\\.css$" },
  },
};
