import { useCallback, useEffect, useRef, useState } from "react";
import type { DesktopBridge, GithubUser } from "../shared/useDesktopBridge";
import { ACCOUNT_REFRESH_EVENT } from "./account";

type SignInState =
  | { kind: "loading" }
  | { kind: "signed-out"; note?: string }
  | { kind: "waiting"; code: string; uri: string }
  | { kind: "signed-in"; user: GithubUser };

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const sleep = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

// GitHub sign-in: the code is shown, the verification page opened, and the flow polled until it
// ends or expires.
export function SignIn({ bridge }: { bridge: DesktopBridge }) {
  const [state, setState] = useState<SignInState>({ kind: "loading" });
  // Bumped by every start, sign-out and unmount, so a stale poll loop stops.
  const run = useRef(0);

  useEffect(() => {
    const mine = ++run.current;
    void bridge.getSignedInUser().then((user) => {
      if (run.current === mine) setState(user ? { kind: "signed-in", user } : { kind: "signed-out" });
    });
    return () => {
      run.current++;
    };
  }, [bridge]);

  const signIn = useCallback(async () => {
    const mine = ++run.current;
    const current = () => run.current === mine;
    try {
      const start = await bridge.startGithubDeviceFlow();
      if (!current()) return;
      window.__orreryOauthState = start.userCode;
      setState({ kind: "waiting", code: start.userCode, uri: start.verificationUri });
      void bridge.openExternalUrl(start.verificationUri);
      const deadline = Date.now() + start.expiresIn * 1000;
      while (current()) {
        await sleep(start.interval * 1000);
        if (!current()) return;
        if (Date.now() > deadline) {
          setState({ kind: "signed-out", note: "The sign-in code expired. Try again." });
          return;
        }
        const poll = await bridge.pollGithubDeviceFlow();
        if (!current()) return;
        if (poll.status === "granted") {
          setState({ kind: "signed-in", user: poll.user });
          window.dispatchEvent(new Event(ACCOUNT_REFRESH_EVENT));
          return;
        }
        if (poll.status === "expired") {
          setState({ kind: "signed-out", note: "The sign-in code expired. Try again." });
          return;
        }
        if (poll.status === "error") {
          setState({ kind: "signed-out", note: `Sign-in failed: ${poll.message}` });
          return;
        }
      }
    } catch (error) {
      if (current()) setState({ kind: "signed-out", note: `Sign-in failed: ${errorText(error)}` });
    }
  }, [bridge]);

  const signOut = useCallback(async () => {
    run.current++;
    try {
      await bridge.signOut();
    } catch (error) {
      console.warn("sign-out failed:", error);
    }
    setState({ kind: "signed-out" });
    window.dispatchEvent(new Event(ACCOUNT_REFRESH_EVENT));
  }, [bridge]);

  return (
    <section className="card" aria-labelledby="github-heading">
      <h2 id="github-heading">GitHub</h2>
      {state.kind === "loading" ? <p className="muted">Loading…</p> : null}
      {state.kind === "signed-in" ? (
        <>
          <p className="value" data-testid="github-user">
            Signed in as {state.user.login}
          </p>
          <button type="button" onClick={() => void signOut()}>
            Sign out
          </button>
        </>
      ) : null}
      {state.kind === "signed-out" ? (
        <>
          {state.note ? (
            <p className="error" role="alert">
              {state.note}
            </p>
          ) : null}
          <button type="button" onClick={() => void signIn()}>
            Sign in with GitHub
          </button>
        </>
      ) : null}
      {state.kind === "waiting" ? (
        <div className="device-code">
          <p>Enter this code on the page that opened:</p>
          <code data-testid="device-code">{state.code}</code>
          <p className="muted">
            Page did not open?{" "}
            <a
              href={state.uri}
              onClick={(event) => {
                event.preventDefault();
                void bridge.openExternalUrl(state.uri);
              }}
            >
              Open it again
            </a>
          </p>
          <button type="button" onClick={() => {
            run.current++;
            setState({ kind: "signed-out" });
          }}>
            Cancel
          </button>
        </div>
      ) : null}
    </section>
  );
}
