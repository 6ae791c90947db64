import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { ProjectFolderInfo } from "../shared/useDesktopBridge";
import { BrowserNotice, PathText, Row, Segmented, Switch, TabHeader, type TabProps } from "./controls";
import { Dialog } from "./Dialog";
import { Select } from "./Select";

type Theme = "system" | "light" | "dark";
type Warning = { kind: "home_root" | "personal_scope"; path: string };

export default function GeneralTab({ bridge, snapshot, refresh, addToast }: TabProps) {
  const { t } = useTranslation();
  const desktop = bridge.available;
  const storedTheme = (snapshot?.general.theme ?? "system") as Theme;
  // A click shows at once; a failed write keeps the choice until the stored theme changes.
  const [theme, setTheme] = useState<Theme>(storedTheme);
  useEffect(() => setTheme(storedTheme), [storedTheme]);
  const [warning, setWarning] = useState<Warning | null>(null);
  const pickAgain = useRef<HTMLButtonElement>(null);

  const chooseTheme = async (next: Theme) => {
    setTheme(next);
    try {
      await bridge.setSetting("general.theme", next);
      await refresh();
    } catch (error) {
      console.error("set theme failed:", error);
      addToast(t("general.themeFailed"), "error");
    }
  };

  const changeLaunchAtLogin = async (enabled: boolean) => {
    try {
      await bridge.setAutostart(enabled);
      await bridge.setSetting("general.launchAtLogin", enabled);
      await refresh();
    } catch (error) {
      console.error("launch at login failed:", error);
      addToast(t("general.launchAtLoginFailed"), "error", [
        { label: t("general.openSystemSettings"), run: () => {} },
      ]);
      await refresh();
    }
  };

  const writeFolder = async (path: string) => {
    await bridge.setSetting("general.defaultProjectFolder", path);
    await refresh();
  };

  const chooseFolder = async () => {
    try {
      const reply: ProjectFolderInfo | null = await bridge.pickProjectFolder();
      if (!reply) return;
      const kind = reply.classification?.kind;
      if (kind === "home_root" || kind === "personal_scope") {
        setWarning({ kind, path: reply.path });
        return;
      }
      await writeFolder(reply.path);
    } catch (error) {
      console.error("folder picker failed:", error);
      addToast(t("general.pickerFailed"), "error");
    }
  };

  const useAnyway = async (path: string) => {
    setWarning(null);
    try {
      await writeFolder(path);
    } catch (error) {
      console.error("default project folder failed:", error);
      addToast(t("general.pickerFailed"), "error");
    }
  };

  const folder = snapshot?.general.defaultProjectFolder ?? null;
  return (
    <section className="tab">
      {desktop ? null : <BrowserNotice body={t("common.browserModeBody")} />}
      <TabHeader heading={t("general.heading")} subheading={t("general.subheading")} />
      <Row label={t("general.appearance")} help={t("general.appearanceHelp")}>
        <Segmented<Theme>
          label={t("general.appearance")}
          value={theme}
          options={[
            { value: "system", label: t("general.themeSystem") },
            { value: "light", label: t("general.themeLight") },
            { value: "dark", label: t("general.themeDark") },
          ]}
          onChange={(next) => void chooseTheme(next)}
        />
      </Row>
      <Row
        label={t("general.launchAtLogin")}
        help={desktop ? t("general.launchAtLoginHelp") : t("general.launchAtLoginBrowser")}
      >
        <Switch
          label={t("general.launchAtLogin")}
          checked={snapshot?.general.launchAtLogin ?? false}
          disabled={!desktop}
          onChange={(next) => void changeLaunchAtLogin(next)}
        />
      </Row>
      <Row label={t("general.projectFolder")} help={t("general.projectFolderHelp")}>
        <PathText path={folder ?? t("general.notSet")} />
        <button type="button" disabled={!desktop} onClick={() => void chooseFolder()}>
          {t("general.chooseFolder")}
        </button>
      </Row>
      <Row label={t("general.language")} help={t("general.languageHelp")} labelFor="language">
        <Select
          id="language"
          value="en"
          options={[{ value: "en", label: t("general.english") }]}
          onChange={() => {}}
        />
      </Row>
      {warning ? (
        <Dialog
          title={warning.kind === "home_root" ? t("general.homeRootTitle") : t("general.personalScopeTitle")}
          onClose={() => setWarning(null)}
          initialFocus={pickAgain}
          footer={
            <>
              <button
                ref={pickAgain}
                type="button"
                onClick={() => {
                  setWarning(null);
                  void chooseFolder();
                }}
              >
                {t("general.pickAgain")}
              </button>
              <button type="button" className="primary" onClick={() => void useAnyway(warning.path)}>
                {t("general.useAnyway")}
              </button>
            </>
          }
        >
          <p>{warning.kind === "home_root" ? t("general.homeRootBody") : t("general.personalScopeBody")}</p>
          <PathText path={warning.path} />
        </Dialog>
      ) : null}
    </section>
  );
}
