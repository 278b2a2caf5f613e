// The annotation record as the service sends it, and the words the host, the drawer and the panel show for it.

/** An annotation as the service sends it. */
export interface Annotation {
  id: string;
  artifact_rel: string;
  label: string;
  custom_label?: string;
  note?: string;
  quote: string;
  context_before: string;
  context_after: string;
  status: 'pending' | 'resolved' | 'invalid' | string;
  created_at?: string;
}

export type AnnotationLabel = 'abstract' | 'contradiction' | 'custom';
export type AnnotationStatus = 'pending' | 'resolved' | 'invalid';

/** The labels in the order the label bar offers them. */
export const annotationLabels: ReadonlyArray<{ value: AnnotationLabel; display: string }> = [
  { value: 'abstract', display: '抽象设定' },
  { value: 'contradiction', display: '前后矛盾' },
  { value: 'custom', display: '自定义' },
];

const statusTexts: Record<string, string> = { pending: '待处理', resolved: '已解决', invalid: '已失效' };

export function annotationLabelText(annotation: Pick<Annotation, 'label' | 'custom_label'>): string {
  if (annotation.label === 'custom') return `自定义·${annotation.custom_label ?? ''}`.replace(/·$/, '');
  return annotationLabels.find((l) => l.value === annotation.label)?.display ?? annotation.label;
}

export function annotationStatusText(status: string): string {
  return Object.hasOwn(statusTexts, status) ? statusTexts[status] : status;
}
