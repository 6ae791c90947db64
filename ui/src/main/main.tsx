import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/globals.css";
import "../shared/fonts.css";
import "./main.css";

function MainPage() {
  return (
    <main className="main-page">
      <h1>Zezud Loom</h1>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MainPage />
  </StrictMode>,
);
