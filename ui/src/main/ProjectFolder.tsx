import { useState, type FormEvent } from "react";
import * as plugins from "../shared/plugins";
import type { DesktopBridge } from "../shared/useDesktopBridge";

export const OPEN_PROJECT_TITLE = "Open project folder";

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Makes the folder the runtime's active project.
export async function openProjectOnRuntime(path: string): Promise<void> {
  const response = await fetch("/api/workspace/active", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ path }),
  });
  if (!response.ok) throw new Error(`the runtime answered HTTP ${response.status}`);
}

interface Props {
  bridge: DesktopBridge;
  openDialog?: typeof plugins.openDialog;
  openProject?: (path: string) => Promise<void>;
}

// Inside the shell the folder comes from the native dialog; in a browser from a typed path.
export function ProjectFolder({ bridge, openDialog = plugins.openDialog, openProject = openProjectOnRuntime }: Props) {
  const [project, setProject] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);

  const use = async (path: string) => {
    try {
      await openProject(path);
      setProject(path);
    } catch (failure) {
      setError(`Could not open ${path}: ${errorText(failure)}`);
    }
  };

  const choose = async () => {
    setError(null);
    try {
      const chosen = await openDialog({ directory: true, multiple: false, title: OPEN_PROJECT_TITLE });
      if (typeof chosen === "string") await use(chosen);
    } catch (failure) {
      setError(`The folder dialog failed: ${errorText(failure)}`);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const path = draft.trim();
    setError(null);
    if (path) void use(path);
  };

  return (
    <section className="card" aria-labelledby="project-heading">
      <h2 id="project-heading">Project</h2>
      <p className="value" data-testid="project">
        {project ?? "No project open"}
      </p>
      {bridge.available ? (
        <button type="button" onClick={() => void choose()}>
          {OPEN_PROJECT_TITLE}
        </button>
      ) : (
        <form className="path-form" onSubmit={submit}>
          <input
            aria-label="Project folder path"
            placeholder="/path/to/project"
            value={draft}
            onChange={(event) => setDraft(event.target.value)}
          />
          <button type="submit">Open</button>
        </form>
      )}
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}
