import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/globals.css";
import "../shared/fonts.css";
import "./main.css";
import { MainPage } from "./MainPage";
import { installTokenFetch } from "./token";

installTokenFetch();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MainPage />
  </StrictMode>,
);
