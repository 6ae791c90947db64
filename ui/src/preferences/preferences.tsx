import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/globals.css";
import "../shared/fonts.css";
import "./preferences.css";
import "./i18n";
import { PreferencesPage } from "./PreferencesPage";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PreferencesPage />
  </StrictMode>,
);
