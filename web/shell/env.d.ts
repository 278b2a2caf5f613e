/// <reference types="vite/client" />
declare module 'virtual:misans.css';
