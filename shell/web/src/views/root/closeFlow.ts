// The answer to the shell's close request: optionally remember the choice, then let the shell act.
import { api, appConfigStore, logger, type WindowCloseBehavior } from "../../api";

export interface CloseFlowSteps {
  remember: (action: WindowCloseBehavior) => Promise<unknown>;
  execute: (action: WindowCloseBehavior) => Promise<unknown>;
}

export const shellCloseSteps: CloseFlowSteps = {
  remember: (action) => appConfigStore.updateAppConfig({ windowCloseBehavior: action }),
  execute: (action) => api.executeWindowCloseAction(action),
};

/** True when the shell accepted the action; a failure is logged and gives false. */
export async function resolveWindowClose(
  action: WindowCloseBehavior,
  remember: boolean,
  steps: CloseFlowSteps = shellCloseSteps,
): Promise<boolean> {
  try {
    if (remember) await steps.remember(action);
    await steps.execute(action);
    return true;
  } catch (error) {
    logger.error("windowClose.resolve_failed", { action, remember }, error);
    return false;
  }
}
