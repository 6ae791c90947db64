import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/globals.css";
import "../shared/fonts.css";
import "./lifecycle.css";
import { LifecyclePage } from "./LifecyclePage";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LifecyclePage />
  </StrictMode>,
);
