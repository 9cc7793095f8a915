// Key names the agent accepts (the UI Events "code" of each physical key)
// and the named combinations it can press.
export const KEY_NAMES = new Set([
  'Escape', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9', 'Digit0',
  'Minus', 'Equal', 'Backspace', 'Tab', 'KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyT', 'KeyY', 'KeyU', 'KeyI', 'KeyO',
  'KeyP', 'BracketLeft', 'BracketRight', 'Enter', 'ControlLeft', 'KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH',
  'KeyJ', 'KeyK', 'KeyL', 'Semicolon', 'Quote', 'Backquote', 'ShiftLeft', 'Backslash', 'KeyZ', 'KeyX', 'KeyC',
  'KeyV', 'KeyB', 'KeyN', 'KeyM', 'Comma', 'Period', 'Slash', 'ShiftRight', 'NumpadMultiply', 'AltLeft', 'Space',
  'CapsLock', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'NumLock', 'ScrollLock', 'Numpad7',
  'Numpad8', 'Numpad9', 'NumpadSubtract', 'Numpad4', 'Numpad5', 'Numpad6', 'NumpadAdd', 'Numpad1', 'Numpad2',
  'Numpad3', 'Numpad0', 'NumpadDecimal', 'IntlBackslash', 'F11', 'F12', 'IntlRo', 'IntlYen', 'NumpadEnter',
  'ControlRight', 'NumpadDivide', 'PrintScreen', 'AltRight', 'Home', 'ArrowUp', 'PageUp', 'ArrowLeft',
  'ArrowRight', 'End', 'ArrowDown', 'PageDown', 'Insert', 'Delete', 'MetaLeft', 'MetaRight', 'ContextMenu',
]);

export const COMBOS = [
  ['ctrl_alt_del', 'Ctrl+Alt+Del'],
  ['ctrl_shift_esc', 'Ctrl+Shift+Esc'],
  ['alt_tab', 'Alt+Tab'],
  ['alt_f4', 'Alt+F4'],
  ['win', 'Super'],
  ['win_r', 'Super+R'],
  ['win_e', 'Super+E'],
  ['win_d', 'Super+D'],
  ['win_l', 'Super+L'],
  ['win_i', 'Super+I'],
  ['win_x', 'Super+X'],
  ['print_screen', 'Print Screen'],
];
