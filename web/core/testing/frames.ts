import { act } from '@testing-library/react';

const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

/** Lets frames pass until the document stops changing for two of them (a long text drawn chunk by chunk). */
export async function untilDrawn(): Promise<void> {
  let still = 0;
  while (still < 2) {
    const before = document.body.innerHTML;
    await nextFrame();
    still = document.body.innerHTML === before ? still + 1 : 0;
  }
}
