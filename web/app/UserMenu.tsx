import { Check, ChevronRight, ChevronsUpDown, Feather, KeyRound, LogOut, Moon, Settings, Sparkles, Sun } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { BillingChip } from '../account/BillingChip';
import { useBillingStore } from '../account/useBillingStore';
import { useWritingSkillStore } from '../account/useWritingSkillStore';
import { useWritingStyleStore } from '../account/useWritingStyleStore';
import { WritingSkillsDialog } from '../account/WritingSkillsDialog';
import { WritingStyleDialog } from '../account/WritingStyleDialog';
import { ChangePasswordDialog } from './ChangePasswordDialog';
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
} from '../core/DropdownMenu';
import type { Theme } from '../core/theme';
import './userMenu.css';

export interface UserMenuProps {
  theme: Theme;
  username: string;
  onThemeToggle: () => void;
  onLogout: () => void;
}

type PendingAction = 'password' | 'styles' | 'skills';

function clearAccountLibraries() {
  useWritingSkillStore.getState().clear();
  useWritingStyleStore.getState().clear();
}

/** The avatar's letter: the name's first character (a whole code point), upper-cased. */
export function avatarLetter(username: string): string {
  const first = Array.from(username)[0];
  return first ? first.toUpperCase() : '?';
}

const themeOptions = [
  { value: 'light', label: '浅色', Icon: Sun },
  { value: 'dark', label: '深色', Icon: Moon },
] as const;

/** The sidebar's footer: credits, the account menu and the settings link. */
export function UserMenu({ theme, username, onThemeToggle, onLogout }: UserMenuProps) {
  const accountButton = useRef<HTMLButtonElement>(null);
  const pending = useRef<PendingAction | null>(null);
  const [passwordOpen, setPasswordOpen] = useState(false);
  // The style and skills dialogs belong to the user they were opened for; another user closes them.
  const [stylesOpenFor, setStylesOpenFor] = useState<string | null>(null);
  const [skillsOpenFor, setSkillsOpenFor] = useState<string | null>(null);
  const shownName = username || '用户';

  // The credits follow the signed-in account, and come back with the connection.
  useEffect(() => {
    if (!username) return;
    const billing = useBillingStore.getState();
    billing.setOwner(username);
    void billing.refresh();
    const refresh = () => void useBillingStore.getState().refresh();
    window.addEventListener('online', refresh);
    return () => window.removeEventListener('online', refresh);
  }, [username]);

  // The style library and the skills belong to one account: emptied for each user name, and when the menu goes.
  useEffect(() => {
    clearAccountLibraries();
    return clearAccountLibraries;
  }, [username]);

  // A dialog opens only once the menu has closed, so the menu's own focus return never competes with it.
  const openPending = (event: Event) => {
    const action = pending.current;
    if (!action) return;
    event.preventDefault();
    pending.current = null;
    if (action === 'password') setPasswordOpen(true);
    else if (action === 'styles') setStylesOpenFor(username);
    else setSkillsOpenFor(username);
  };

  return (
    <div className="sidebar-footer">
      <BillingChip />
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <button ref={accountButton} type="button" className="sidebar-account-trigger" aria-label="用户菜单" title={shownName}>
            <span className="user-menu-avatar" aria-hidden="true">
              {avatarLetter(username)}
            </span>
            <span className="user-menu-name">{shownName}</span>
            <ChevronsUpDown size={14} className="user-menu-chevrons" aria-hidden="true" />
          </button>
        </DropdownMenuTrigger>
        <DropdownMenuContent
          side="top"
          align="start"
          sideOffset={6}
          className="sidebar-account-menu w-[220px]"
          onCloseAutoFocus={openPending}
        >
          <div className="user-menu-header">
            <strong>{shownName}</strong>
            <span className="user-menu-keybadge ok">平台模型</span>
          </div>
          <DropdownMenuSeparator />
          <DropdownMenuSub>
            <DropdownMenuSubTrigger className="sidebar-theme-trigger">
              <Sun size={16} aria-hidden="true" />
              主题
              <ChevronRight size={14} className="ml-auto" aria-hidden="true" />
            </DropdownMenuSubTrigger>
            <DropdownMenuSubContent className="sidebar-theme-menu" sideOffset={6}>
              <DropdownMenuRadioGroup
                value={theme}
                onValueChange={(value) => {
                  if (value !== theme) onThemeToggle();
                }}
              >
                {themeOptions.map(({ value, label, Icon }) => (
                  <DropdownMenuRadioItem key={value} value={value} className="sidebar-theme-option">
                    <Icon size={16} aria-hidden="true" />
                    {label}
                    {theme === value ? <Check size={16} className="ml-auto" aria-hidden="true" /> : null}
                  </DropdownMenuRadioItem>
                ))}
              </DropdownMenuRadioGroup>
            </DropdownMenuSubContent>
          </DropdownMenuSub>
          <DropdownMenuItem onSelect={() => (pending.current = 'styles')}>
            <Feather size={16} aria-hidden="true" />
            文风
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => (pending.current = 'skills')}>
            <Sparkles size={16} aria-hidden="true" />
            技能
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem onSelect={() => (pending.current = 'password')}>
            <KeyRound size={16} aria-hidden="true" />
            修改密码
          </DropdownMenuItem>
          <DropdownMenuItem
            onSelect={() => {
              useBillingStore.getState().reset();
              onLogout();
            }}
          >
            <LogOut size={16} aria-hidden="true" />
            退出登录
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      {passwordOpen ? <ChangePasswordDialog onClose={() => setPasswordOpen(false)} returnFocusRef={accountButton} /> : null}
      {skillsOpenFor !== null && skillsOpenFor === username ? (
        <WritingSkillsDialog onClose={() => setSkillsOpenFor(null)} returnFocusRef={accountButton} />
      ) : null}
      {stylesOpenFor !== null && stylesOpenFor === username ? (
        <WritingStyleDialog key={username} mode="library" onClose={() => setStylesOpenFor(null)} returnFocusRef={accountButton} />
      ) : null}
      <Link to="/settings" className="sidebar-settings-link" aria-label="设置与积分账单" title="设置与积分账单">
        <Settings size={18} aria-hidden="true" />
      </Link>
    </div>
  );
}
