// Stop, retry, resend and the billing watch. They come with the engine's recovery work; until then each one
// does nothing.
export async function stopGeneration(): Promise<void> {}

export async function retryGeneration(): Promise<void> {}

/** Runs the prompts cut off while queued again; none are known yet. */
export async function resendInterruptedMessages(): Promise<void> {}

export interface BillingWatch {
  userMessageId: string;
  threadId: string;
  operationId?: string;
}

export function watchBillingOperation(_watch: BillingWatch): void {}
