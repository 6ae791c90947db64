export const en = {
  app: {
    brand: "Zezud Loom",
    title: "Zezud Loom — Preferences",
  },
};
