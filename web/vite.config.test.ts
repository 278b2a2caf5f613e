import { describe, expect, it } from 'vitest';
import { miSansFaces } from './vite.config';

describe('MiSans faces', () => {
  it('re-declares every subset under our weight, pointing at the package files', () => {
    const css =
      "/*[5]*/@font-face{font-family:MiSans;font-style:normal;font-weight:330;font-display:swap;src: url('MiSans-Regular.5.woff2') format('woff2');unicode-range:U+ff03-ff04;}" +
      "/*[6]*/@font-face{font-family:MiSans;font-style:normal;font-weight:330;font-display:swap;src: url('MiSans-Regular.6.woff2') format('woff2');unicode-range:U+f92c;}";
    const faces = miSansFaces(css, 400, '../misans/lib/Normal').split('\n');
    expect(faces).toHaveLength(2);
    expect(faces[1]).toContain('font-weight:400;');
    expect(faces[1]).not.toContain('330');
    expect(faces[1]).toContain("url('../misans/lib/Normal/MiSans-Regular.6.woff2')");
    expect(faces[1]).toContain('unicode-range:U+f92c');
    expect(faces[1]).toContain('font-display:swap');
  });
});
