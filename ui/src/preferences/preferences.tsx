import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { useTranslation } from "react-i18next";
import "../shared/globals.css";
import "../shared/fonts.css";
import "./preferences.css";
import "./i18n";

function PreferencesPage() {
  const { t } = useTranslation();
  return (
    <main className="preferences" aria-label={t("app.title")}>
      <h1>{t("app.brand")}</h1>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PreferencesPage />
  </StrictMode>,
);
