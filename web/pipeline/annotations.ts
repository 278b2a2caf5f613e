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
