import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./strings";

// One English string table under the "preferences" namespace.
void i18next.use(initReactI18next).init({
  lng: "en",
  fallbackLng: "en",
  ns: ["preferences"],
  defaultNS: "preferences",
  resources: { en: { preferences: en } },
  interpolation: { escapeValue: false },
});

export default i18next;
