// The highlight style of fenced code for a code theme and the UI's colour scheme. Imports the
// editor's packages, so only the editor (a chunk of its own) may import this file.

import {HighlightStyle, type TagStyle} from '@codemirror/language';
import {tags as t} from '@lezer/highlight';
import {CODE_PALETTES, GITHUB_COLORS, type CodePalette} from './codeThemes';
import type {ColorScheme} from './themes';

function githubSpecs(scheme: ColorScheme): TagStyle[] {
  const i = scheme === 'dark' ? 1 : 0;
  const c = (group: keyof typeof GITHUB_COLORS) => GITHUB_COLORS[group][i];
  return [
    {tag: [t.comment, t.bracket], color: c('comment')},
    {tag: [t.className, t.propertyName], color: c('className')},
    {tag: [t.variableName, t.attributeName, t.number, t.operator], color: c('variable')},
    {tag: [t.keyword, t.typeName], color: c('keyword')},
    {tag: [t.string, t.meta, t.regexp], color: c('string')},
    {tag: [t.name, t.quote], color: c('name')},
    {tag: [t.heading, t.strong], color: c('heading'), fontWeight: 'bold'},
    {tag: t.emphasis, fontStyle: 'italic'},
    {tag: [t.atom, t.bool, t.special(t.variableName)], color: c('atom')},
    {tag: t.link, textDecoration: 'underline'},
    {tag: t.strikethrough, textDecoration: 'line-through'},
    {tag: t.invalid, color: c('invalid')},
  ];
}

function paletteSpecs(p: CodePalette): TagStyle[] {
  return [
    {tag: t.comment, color: p.comment, fontStyle: 'italic'},
    {tag: [t.keyword, t.controlKeyword, t.moduleKeyword], color: p.keyword},
    {tag: [t.string, t.regexp, t.escape], color: p.string},
    {tag: [t.number, t.bool, t.null, t.atom], color: p.number},
    {
      tag: [t.variableName, t.propertyName, t.attributeName, t.function(t.variableName)],
      color: p.variable,
    },
    {tag: [t.typeName, t.className, t.namespace], color: p.type},
    {tag: [t.operator, t.punctuation, t.bracket], color: p.operator},
  ];
}

// The tag styles: "automatic" and any id without a palette follow the GitHub colours.
export function codeHighlightSpecs(codeTheme: string, scheme: ColorScheme): TagStyle[] {
  const palette = Object.hasOwn(CODE_PALETTES, codeTheme) ? CODE_PALETTES[codeTheme] : null;
  return palette ? paletteSpecs(palette) : githubSpecs(scheme);
}

const cache = new Map<string, HighlightStyle>();

// One style object per theme and scheme, so reconfiguring with an unchanged choice is a no-op.
export function codeHighlightStyle(codeTheme: string, scheme: ColorScheme): HighlightStyle {
  const palette = Object.hasOwn(CODE_PALETTES, codeTheme);
  const key = palette ? codeTheme : `automatic:${scheme}`;
  let style = cache.get(key);
  if (!style) {
    style = HighlightStyle.define(codeHighlightSpecs(codeTheme, scheme));
    cache.set(key, style);
  }
  return style;
}
